<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<title>Selection list</title>
<link rel="stylesheet" type="text/css" href="image.css" media="screen">
</head>
<body>
<h1><img src="Logopelmor.png" alt="" align="middle"> Selection list</h1>
<hr>
<p><a class="link" href="./">Back to the thumbnails</a></p>
<table>
@@TABLE@@
<tr><td><a class="directory" href="selection?list=&amp;name=@_URL_COMPONENT:SELECTIONS_@">@_HTML:SELECTIONS_@</a></td></tr>
@@END_TABLE@@
</table>
</body>
</html>
