<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<title>Viewing the selection at full resolution</title>
<link rel="stylesheet" type="text/css" href="image.css" media="screen">
</head>
<body>
<h1><img src="Logopelmor.png" alt="" align="middle"> View Selection @_HTML:SELECTION_NAME_@</h1>
<p><a class="link" href="./">Back to thumbnails</a></p>
<table class="imagetable">
<tr>
@@TABLE@@
<td align="center">
<table border="0" cellspacing="0" cellpadding="0">
<tr>
<td><img src="@_URL:LINKS_@" width="300" alt="@_HTML:IMAGES_@"></td>
<td style="background-image: url(RR.png); background-repeat: repeat-y;"></td>
</tr>
<tr>
<td width="5" style="background-image: url(BB.png); background-repeat: repeat-x;"></td>
<td height="5" style="background-image: url(BR.png); background-repeat: no-repeat;">&nbsp;</td>
</tr>
</table>
</td>
@@IF@@ @_MOD(3):TABLE_LINE_@ = 0
</tr>
<tr>
@@END_IF@@
@@END_TABLE@@
</tr>
</table>
<p>you can save the whole page to grab all the images at full resolution</p>
</body>
</html>
